{% snapshot stations_snapshot %}
{{ config(target_schema='snapshots', unique_key='station_id', strategy='check', check_cols='all') }}
select * from {{ ref('stations') }}
{% endsnapshot %}
